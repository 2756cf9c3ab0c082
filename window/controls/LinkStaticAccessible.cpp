// SPDX-License-Identifier: MIT
#include "window/controls/LinkStaticAccessible.h"

#include "window/controls/LinkStatic.h"

namespace {

// Returns an interface only when Qt asks about CLinkStatic's exact class name and the object casts
// to it; anything else gets nullptr and Qt's default handling.
QAccessibleInterface* CreateInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String(CLinkStatic::staticMetaObject.className()))
        if (auto* label = qobject_cast<CLinkStatic*>(object))
            return new CLinkStaticAccessible(label);
    return nullptr;
}

}  // namespace

// Reported with the Link role.
CLinkStaticAccessible::CLinkStaticAccessible(CLinkStatic* label) : QAccessibleWidget(label, QAccessible::Link) {}

CLinkStatic* CLinkStaticAccessible::Label() const
{
    return static_cast<CLinkStatic*>(widget());
}

QString CLinkStaticAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        // An accessible name set on the label wins; otherwise the visible text is the name.
        return Label()->accessibleName().isEmpty() ? Label()->text() : Label()->accessibleName();
    case QAccessible::Description:
        // The description carries the target URL.
        return Label()->URL();
    default:
        return QAccessibleWidget::text(t);
    }
}

QAccessible::State CLinkStaticAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    // Marks the label as linked on top of the widget's usual state bits.
    s.linked = true;
    return s;
}

QStringList CLinkStaticAccessible::actionNames() const
{
    // A single press action, which doAction maps to the same Open as a click.
    return {pressAction()};
}

void CLinkStaticAccessible::doAction(const QString& actionName)
{
    if (actionName == pressAction())
        Label()->Open();
}

void CLinkStaticAccessible::InstallFactory()
{
    // The lambda runs once per process, so every label constructor can call this and the factory
    // is registered only once.
    static const bool installed = [] {
        QAccessible::installFactory(CreateInterface);
        return true;
    }();
    (void)installed;
}
