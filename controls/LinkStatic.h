#pragma once

#include <QLabel>
#include <QString>

// A static text of the window that opens a web or mail target.
class CLinkStatic : public QLabel {
    Q_OBJECT
public:
    explicit CLinkStatic(const QString& text, QWidget* parent = nullptr);

    void SetURL(const QString& url) { m_strURL = url; }
    const QString& URL() const { return m_strURL; }

    // Called once when the window binds the label to its template control.
    virtual void PreSubclassWindow();

private:
    QString m_strURL;
};
