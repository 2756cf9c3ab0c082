// SPDX-License-Identifier: MIT
#include "window/res/Artwork.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace res {

QString ArtworkPath(int id)
{
    return QStringLiteral(":/res/icon%1.svg").arg(id);
}

QPixmap LoadArtwork(int id, int cx, int cy, qreal devicePixelRatio)
{
    const QString path = ArtworkPath(id);
    // An empty size or missing file returns a null pixmap before any SVG parsing.
    if (cx <= 0 || cy <= 0 || !QFile::exists(path))
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    // A ratio of zero or less counts as 1.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Rounds to whole device pixels. For example, 16 at 1.5 gives 24, and 15 at 1.5 gives
    // lround(22.5) = 23.
    QImage image(static_cast<int>(std::lround(cx * ratio)), static_cast<int>(std::lround(cy * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared to keep the parts the SVG leaves
    // unpainted see-through.
    image.fill(Qt::transparent);
    {
        // The painter's scope closes before the image is used, so all drawing is finished first.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, image.width(), image.height()));
    }
    // Set after painting so the SVG fills every device pixel. The pixmap then reports a size of cx
    // x cy.
    image.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(image);
}

}  // namespace res
