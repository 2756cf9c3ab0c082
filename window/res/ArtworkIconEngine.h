// SPDX-License-Identifier: MIT
#pragma once

#include <QIconEngine>

// An icon of the program's artwork that is drawn from its SVG source only when a
// size of it is asked for, at exactly that size. Unlike an icon made from the
// file name, it loads none of Qt's image or icon-engine plug-ins.
class CArtworkIconEngine : public QIconEngine {
public:
    explicit CArtworkIconEngine(int id);

    // The icon of artwork `id` (res/Resource.h).
    static QIcon Icon(int id);

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;
    bool isNull() override;

private:
    int m_id;
};
