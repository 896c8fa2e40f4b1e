// This user's files of the program windows, in the user's configuration folder: the certificate
// files a relative name refers to, the server's development certificate, and what each window
// remembers between runs. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace qel::gui {

// $XDG_CONFIG_HOME/qel, or ~/.config/qel without it (the configuration folder QStandardPaths
// gives).
std::string UserFolder();
// Makes UserFolder() (mode 0700) when it is missing; throws qel::Exception naming it.
void MakeUserFolder();

// The file a name typed in a window stands for: the name itself when it is empty, absolute or
// found from the current folder; else the file of that name in UserFolder() when there is one;
// else the name as typed.
std::string FindFile(const std::string& name);

// Edits and check boxes whose contents a window keeps between runs, in
// UserFolder()/PROGRAM.conf. A control keeps the text it was made with until something was kept.
class RememberedFields {
 public:
  explicit RememberedFields(QString program);

  // Shows what was kept for key, and keeps this control under it from now on. An edit's text is
  // kept only when valid() accepts it (when given).
  void Add(const QString& key, QLineEdit* edit, std::function<bool(const QString&)> valid = {});
  void Add(const QString& key, QCheckBox* box);
  // Keeps what the controls show now.
  void Save() const;

 private:
  struct Field {
    QString key;
    QPointer<QLineEdit> edit;
    QPointer<QCheckBox> box;
    std::function<bool(const QString&)> valid;
  };
  QString FileName() const;

  QString program_;
  std::vector<Field> fields_;
};

}  // namespace qel::gui
