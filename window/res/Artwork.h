// SPDX-License-Identifier: MIT
#pragma once

#include <QPixmap>
#include <QString>

namespace res {

// The resource path of icon or cursor `id` (":/res/icon<id>.svg").
QString ArtworkPath(int id);

// Icon or cursor `id` drawn at exactly cx x cy pixels (times the screen's pixel
// ratio); a null pixmap when there is no such artwork or the size is empty.
QPixmap LoadArtwork(int id, int cx, int cy, qreal devicePixelRatio = 1.0);

}  // namespace res
