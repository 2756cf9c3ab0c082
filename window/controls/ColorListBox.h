// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogColor.h"
#include "log/LogModel.h"

#include <QListView>
#include <string>

class QPainter;
class QStyleOptionViewItem;

// The message log's view: one row per line, each painted in the line's own colour;
// at most one selected row; no horizontal scrolling.
class CColorListBox : public QListView {
    Q_OBJECT
public:
    explicit CColorListBox(QWidget* parent = nullptr);

    CLogModel& Model() { return *m_model; }
    const CLogModel& Model() const { return *m_model; }

    int GetCount() const { return m_model->GetCount(); }
    bool DeleteString(int index) { return m_model->DeleteString(index); }
    // Appends the line and, when that succeeded, stores its colour. Returns the new
    // line's index or the negative failure value of the append.
    int AddColorString(const std::string& text, LogColor color);
    std::string GetText(int index) const { return m_model->GetText(index); }
    LogColor GetItemData(int index) const { return m_model->GetItemData(index); }
    // Selects the line and scrolls it into view; -1 (or any index without a line)
    // leaves no line selected.
    void SetCurSel(int index);
    int GetCurSel() const;
    void ResetContent() { m_model->ResetContent(); }

    // Paints one row: the selection or the list's background, the focus
    // rectangle, and the text in its colour.
    void DrawItem(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // Every row has the height of a menu check mark.
    int MeasureItem() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CLogModel* m_model;
};
