// SPDX-License-Identifier: MIT
#include "log/LogModel.h"

#include "platform/Codepage.h"

#include <new>

CLogModel::CLogModel(QObject* parent) : QAbstractListModel(parent) {}

// An out-of-range index returns false and leaves the model alone. Otherwise beginRemoveRows and
// endRemoveRows bracket the erase, so attached views drop exactly that row.
bool CLogModel::DeleteString(int index)
{
    if (index < 0 || index >= GetCount())
        return false;
    beginRemoveRows(QModelIndex(), index, index);
    m_lines.erase(m_lines.begin() + index);
    endRemoveRows();
    return true;
}

int CLogModel::AddString(const std::string& text)
{
    // The new row's index is the count before the append. For example, with 3 lines held the new
    // line becomes row 3.
    const int index = GetCount();
    try {
        beginInsertRows(QModelIndex(), index, index);
        // A new line starts with colour 0 and kind Step. The sink then sets its real kind and
        // colour through SetItemKind and SetItemData.
        m_lines.push_back(Line{text, 0, LogKind::Step});
        endInsertRows();
    } catch (const std::bad_alloc&) {
        // Callers such as CLogModelSink::Append check for index >= 0 before colouring, so a failed
        // append is never coloured or announced.
        return -1;
    }
    return index;
}

bool CLogModel::SetItemData(int index, LogColor color)
{
    if (index < 0 || index >= GetCount())
        return false;
    m_lines[static_cast<size_t>(index)].color = color;
    const QModelIndex changed = this->index(index);
    // Views repaint only for ColorRole. LineColored is emitted after the colour is stored, so its
    // listeners read the final colour.
    Q_EMIT dataChanged(changed, changed, {ColorRole});
    Q_EMIT LineColored(index);
    return true;
}

std::string CLogModel::GetText(int index) const
{
    if (index < 0 || index >= GetCount())
        return {};
    return m_lines[static_cast<size_t>(index)].text;
}

LogColor CLogModel::GetItemData(int index) const
{
    // An index out of range reads as colour 0, the same colour a freshly added line has.
    if (index < 0 || index >= GetCount())
        return 0;
    return m_lines[static_cast<size_t>(index)].color;
}

bool CLogModel::SetItemKind(int index, LogKind kind)
{
    if (index < 0 || index >= GetCount())
        return false;
    // No dataChanged is emitted here, because data() exposes no role for the kind.
    m_lines[static_cast<size_t>(index)].kind = kind;
    return true;
}

LogKind CLogModel::GetItemKind(int index) const
{
    if (index < 0 || index >= GetCount())
        return LogKind::Step;
    return m_lines[static_cast<size_t>(index)].kind;
}

void CLogModel::ResetContent()
{
    // A reset makes every view re-read the list rather than remove rows one by one.
    beginResetModel();
    m_lines.clear();
    endResetModel();
}

int CLogModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: any valid parent index has no child rows.
    return parent.isValid() ? 0 : GetCount();
}

QVariant CLogModel::data(const QModelIndex& index, int role) const
{
    // The row check turns away an index that outlives a deleted or reset line.
    if (!index.isValid() || index.row() >= GetCount())
        return {};
    const Line& line = m_lines[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        // The separator's line feed starts no new row.
        QString text = platform::FromCp950(line.text);
        text.remove(QLatin1Char('\n'));
        return text;
    }
    case ColorRole:
        return static_cast<uint>(line.color);
    case BytesRole:
        // Gives the stored bytes unchanged, including the separator's line feed that DisplayRole
        // drops.
        return QByteArray(line.text.data(), static_cast<qsizetype>(line.text.size()));
    default:
        return {};
    }
}
