#include "controls/LinkStatic.h"

CLinkStatic::CLinkStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void CLinkStatic::PreSubclassWindow() {}
