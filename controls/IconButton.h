#pragma once

#include <QPushButton>

#include <cstdint>

// The main window's push buttons (detect, mapping test, local test).
class CIconButton : public QPushButton {
    Q_OBJECT
public:
    // `style` holds the template's button style bits (alignment and the like).
    CIconButton(const QString& text, std::uint32_t style, QWidget* parent = nullptr);

    // Called once when the window binds the button to its template control.
    virtual void PreSubclassWindow();

    // Loads icon resource `id` at cx x cy pixels; false when it cannot be loaded.
    bool SetIcon(int id, int cx, int cy);

    std::uint32_t GetStyle() const { return m_dwStyle; }
    void ModifyStyle(std::uint32_t remove, std::uint32_t add);

private:
    std::uint32_t m_dwStyle;
};
