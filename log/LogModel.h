// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogColor.h"
#include "log/LogKind.h"

#include <QAbstractListModel>
#include <deque>
#include <string>

// The lines of the message log, oldest first: each a code page 950 byte string
// with its colour and kind. The writers of the main window keep it bounded; the log list
// shows it and screen readers read it through Qt::DisplayRole.
class CLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { ColorRole = Qt::UserRole + 1, BytesRole };

    explicit CLogModel(QObject* parent = nullptr);

    int GetCount() const { return static_cast<int>(m_lines.size()); }
    // Removes one line; later lines move down one index with their colours.
    bool DeleteString(int index);
    // Appends a copy of the text as the last line; returns its index, or -1 when
    // the line cannot be stored.
    int AddString(const std::string& text);
    bool SetItemData(int index, LogColor color);
    std::string GetText(int index) const;
    LogColor GetItemData(int index) const;
    // The kind is set before the colour, which announces the line (LineColored).
    bool SetItemKind(int index, LogKind kind);
    LogKind GetItemKind(int index) const;
    void ResetContent();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

Q_SIGNALS:
    // A line was appended and coloured (after SetItemData), for listeners that
    // print the log as it is written.
    void LineColored(int index);

private:
    struct Line {
        std::string text;
        LogColor color = 0;
        LogKind kind = LogKind::Step;
    };
    std::deque<Line> m_lines;
};
