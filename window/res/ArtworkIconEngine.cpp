// SPDX-License-Identifier: MIT
#include "window/res/ArtworkIconEngine.h"

#include "window/res/Artwork.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <cmath>

CArtworkIconEngine::CArtworkIconEngine(int id) : m_id(id) {}

QIcon CArtworkIconEngine::Icon(int id)
{
    return QIcon(new CArtworkIconEngine(id));
}

QPixmap CArtworkIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State)
{
    // `size` is already in device pixels, so the artwork is drawn at ratio 1 to exactly that size.
    QPixmap pixmap = res::LoadArtwork(m_id, size.width(), size.height());
    // Missing artwork gives a null pixmap, and the Normal mode needs no restyling.
    if (pixmap.isNull() || mode == QIcon::Normal)
        return pixmap;
    // The disabled and selected looks come from the style, as for Qt's own icons.
    QStyleOption option;
    if (QStyle* style = QApplication::style())
        return style->generatedIconPixmap(mode, pixmap, &option);
    return pixmap;
}

void CArtworkIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state)
{
    // Turns the logical rect into device pixels so the SVG is rendered sharp. For example, a 16x16
    // rect at ratio 2.0 asks for 32x32. Without a device the ratio is 1.0.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize pixels(static_cast<int>(std::lround(rect.width() * ratio)),
                       static_cast<int>(std::lround(rect.height() * ratio)));
    painter->drawPixmap(rect, pixmap(pixels, mode, state));
}

QIconEngine* CArtworkIconEngine::clone() const
{
    // Nothing is cached, so the id is the only state to copy.
    return new CArtworkIconEngine(m_id);
}

QString CArtworkIconEngine::key() const
{
    // Every id reports the same key.
    return QStringLiteral("velmora-artwork");
}

bool CArtworkIconEngine::isNull()
{
    // Checks only that the resource exists; an icon whose file is missing draws null pixmaps.
    return !QFile::exists(res::ArtworkPath(m_id));
}
