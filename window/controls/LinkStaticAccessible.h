// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessibleWidget>

class CLinkStatic;

// What screen readers see of a link label: a link named by its text, focusable,
// whose press action opens the target as a click does.
class CLinkStaticAccessible : public QAccessibleWidget {
public:
    explicit CLinkStaticAccessible(CLinkStatic* label);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;

    // Makes Qt use this interface for every CLinkStatic; safe to call again.
    static void InstallFactory();

private:
    CLinkStatic* Label() const;
};
