// SPDX-License-Identifier: MIT
#include "window/controls/ColorListBox.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>

namespace {

// Hands painting and sizing to the list, so all row-drawing rules live in CColorListBox.
class CColorItemDelegate final : public QStyledItemDelegate {
public:
    // Parented to the list, so Qt deletes it together with the list.
    explicit CColorItemDelegate(CColorListBox& list) : QStyledItemDelegate(&list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        m_list.DrawItem(*painter, option, index);
    }

    // Every row gets the same height from MeasureItem, which matches setUniformItemSizes(true).
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // One pixel wide, so that no line makes the list scroll sideways.
        return QSize(1, m_list.MeasureItem());
    }

private:
    CColorListBox& m_list;
};

// Used both by row painting and by the empty-list focus mark in paintEvent.
void DrawFocusRect(QPainter& painter, const QWidget& widget, const QRect& rect)
{
    QStyleOptionFocusRect focus;
    focus.initFrom(&widget);
    // Some styles draw focus rectangles only after keyboard use; the log shows
    // its focus whenever it has it.
    focus.state |= QStyle::State_KeyboardFocusChange;
    focus.rect = rect;
    // Styles that pick a focus colour to contrast with the background get the list's own Base
    // colour.
    focus.backgroundColor = widget.palette().color(QPalette::Base);
    widget.style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, &widget);
}

}  // namespace

// The model has the list as its parent, so the list owns it.
CColorListBox::CColorListBox(QWidget* parent) : QListView(parent), m_model(new CLogModel(this))
{
    setModel(m_model);
    setItemDelegate(new CColorItemDelegate(*this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Together with the one-pixel width hint, rows never need horizontal scrolling; the vertical
    // bar always shows, so the viewport width stays the same as lines arrive.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUniformItemSizes(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);
}

int CColorListBox::AddColorString(const std::string& text, LogColor color)
{
    // A negative index means the append failed, and then no colour is stored.
    const int index = m_model->AddString(text);
    if (index >= 0)
        m_model->SetItemData(index, color);
    return index;
}

void CColorListBox::SetCurSel(int index)
{
    QItemSelectionModel* selection = selectionModel();
    // An index outside 0..GetCount()-1 clears the selection; for example, -1, or 5 in a five-line
    // list.
    if (index < 0 || index >= GetCount()) {
        selection->clearSelection();
        return;
    }
    const QModelIndex item = m_model->index(index);
    // ClearAndSelect moves the current row and makes it the only selected row.
    selection->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item);
}

int CColorListBox::GetCurSel() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    // Single selection allows at most one selected index: its row is returned, or -1 when nothing
    // is selected.
    return selected.isEmpty() ? -1 : selected.first().row();
}

void CColorListBox::DrawItem(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const LogColor color = m_model->GetItemData(index.row());
    const bool selected = option.state & QStyle::State_Selected;
    const bool enabled = option.state & QStyle::State_Enabled;

    if (selected)
        painter.fillRect(option.rect, option.palette.brush(QPalette::Active, QPalette::Highlight));
    if (option.state & QStyle::State_HasFocus)
        DrawFocusRect(painter, *this, option.rect);

    QColor textColor;
    // Text colour precedence: the selection colour, then disabled grey, then the line's stored
    // colour split into its red, green and blue parts.
    if (selected)
        textColor = option.palette.color(QPalette::Active, QPalette::HighlightedText);
    else if (!enabled)
        textColor = option.palette.color(QPalette::Disabled, QPalette::Text);
    else
        textColor = QColor(LogColorRed(color), LogColorGreen(color), LogColorBlue(color));

    // save/restore keeps the clip, pen and font from carrying over to the rows painted after this
    // one.
    painter.save();
    painter.setClipRect(option.rect);
    painter.setPen(textColor);
    painter.setFont(font());
    // One line from the row's left edge, vertically centred, cut at the row's
    // edges; an ampersand underlines the next character.
    const QString text = index.data(Qt::DisplayRole).toString();
    painter.drawText(option.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
                     text);
    painter.restore();
}

int CColorListBox::MeasureItem() const
{
    // Row height comes from the style's indicator metric, not from the font.
    return style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
}

void CColorListBox::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    // Drawn after the base paint, so it lies on top. With no rows, no delegate paint draws a focus
    // mark.
    if (GetCount() == 0 && hasFocus()) {
        // An empty list with the focus shows the focus rectangle where the first
        // row would be.
        QPainter painter(viewport());
        DrawFocusRect(painter, *this, QRect(0, 0, viewport()->width(), MeasureItem()));
    }
}
