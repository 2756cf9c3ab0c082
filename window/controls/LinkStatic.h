// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogColor.h"

#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QString>

// A static text of the window that opens a web or mail target: blue, underlined,
// on no background, with a hand pointer over its whole rectangle. Pressing the
// left mouse button opens the target; so do Enter and Space once the label has
// the keyboard focus. Screen readers see a link (CLinkStaticAccessible).
class CLinkStatic : public QLabel {
    Q_OBJECT
public:
    explicit CLinkStatic(const QString& text, QWidget* parent = nullptr);
    ~CLinkStatic() override;

    void SetURL(const QString& url) { m_strURL = url; }
    const QString& URL() const { return m_strURL; }
    LogColor TextColor() const { return m_crText; }
    // False when the hand cursor could not be loaded (the default pointer shows).
    bool HasHandCursor() const { return m_bHasCursor; }

    // Called once when the window binds the label to its template control.
    virtual void PreSubclassWindow();

    // Opens the target; an empty target first becomes the label's text.
    void Open();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ApplyTextColor();

    const LogColor m_crText = kLogBlue;
    QCursor m_hCursor;
    bool m_bHasCursor = false;
    QString m_strURL;
    QFont m_fontUnderline;
};
