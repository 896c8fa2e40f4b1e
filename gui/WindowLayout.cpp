/*
 * Builds child controls at fixed pixel positions, centres windows and flattens an error message to
 * one log line. The controls are plain Qt children: each New function passes the parent to the
 * constructor, so the parent deletes the control and callers must not. Only labels adjust their
 * geometry to the text.
 */
#include "WindowLayout.h"

#include <QGuiApplication>
#include <QScreen>

namespace qel::gui {

QFont ProgramFont() {
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setPixelSize(11);
  return font;
}

void CenterOnScreen(QWidget* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Both centres are points, so their difference is the new top-left corner; rect() leaves out
    // the window frame.
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
}

QFrame* NewPanel(QWidget* parent, int left, int top, int width, int height) {
  auto* panel = new QFrame(parent);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setLineWidth(1);
  panel->setGeometry(left, top, width, height);
  return panel;
}

QLineEdit* NewEdit(QWidget* parent, int left, int top, int width, int height, const char* text) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setGeometry(left, top, width, height);
  return edit;
}

QPushButton* NewButton(QWidget* parent, int left, int top, int width, int height, const char* text) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setGeometry(left, top, width, height);
  return button;
}

QLabel* NewLabel(QWidget* parent, int left, int top, int width, int height, const char* text, Grow grow) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  const int needed = label->sizeHint().width();
  if (needed > width) {
    // With left 100, width 50 and a needed width of 62, left becomes 88 and the right edge stays
    // at 150.
    if (grow == Grow::Left) left -= needed - width;
    width = needed;
  }
  label->setGeometry(left, top, width, height);
  return label;
}

std::string ExceptionLogLine(const std::string& message) {
  std::string line = "#exception: ";
  bool inBreak = false;
  for (const char c : message) {
    const bool isBreak = c == '\r' || c == '\n';
    // "a\r\n\r\nb" becomes "a b": inBreak lets only the first character of a run add a space.
    if (!isBreak) line += c;
    else if (!inBreak) line += ' ';
    inBreak = isBreak;
  }
  return line;
}

}  // namespace qel::gui
