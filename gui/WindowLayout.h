// Building blocks of the program windows: controls placed at fixed positions, as the windows
// were laid out, and the one-line form of an error for a window's log.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <string>

namespace qel::gui {

// The font the layouts were made for, or the nearest this machine has.
QFont ProgramFont();
// Moves the window to the middle of the primary screen.
void CenterOnScreen(QWidget* window);

QFrame* NewPanel(QWidget* parent, int left, int top, int width, int height);
QLineEdit* NewEdit(QWidget* parent, int left, int top, int width, int height, const char* text);
QPushButton* NewButton(QWidget* parent, int left, int top, int width, int height, const char* text);

// A label that names the control to its right keeps its right edge when a wider font grows it
// (Grow::Left); the others keep their left edge.
enum class Grow { Right, Left };
QLabel* NewLabel(QWidget* parent, int left, int top, int width, int height, const char* text,
                 Grow grow = Grow::Right);

// "#exception: " and the message. Socket errors carry line breaks; each run of them becomes one
// space, so an error stays one line of the log.
std::string ExceptionLogLine(const std::string& message);

}  // namespace qel::gui
