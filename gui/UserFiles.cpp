/*
 * Locates and creates the per-user folder, resolves typed file names against it, and keeps the
 * contents of window controls in an INI file there. Each Add shows the kept value in its control
 * at once and records the control; Save later walks those records and writes the current contents
 * back. Both open the settings file afresh, so no settings object lives between the calls.
 */
#include "UserFiles.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Exception.h"

namespace qel::gui {

std::string UserFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() + "/qel";
}

void MakeUserFolder() {
  const std::filesystem::path folder = UserFolder();
  std::error_code error;
  // mkdir makes one level only, so the parents come first. Their error is not examined, because a
  // parent that is still missing makes mkdir fail too.
  std::filesystem::create_directories(folder.parent_path(), error);
  // Only its owner looks inside: it holds a private key.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Exception("could not make the folder " + folder.string() + ": " + std::strerror(errno));
  }
}

std::string FindFile(const std::string& name) {
  const std::filesystem::path path = name;
  std::error_code error;
  // With an error_code, exists answers false when a path cannot be examined, instead of throwing.
  if (name.empty() || path.is_absolute() || std::filesystem::exists(path, error)) return name;
  const std::filesystem::path inUserFolder = std::filesystem::path(UserFolder()) / path;
  return std::filesystem::exists(inUserFolder, error) ? inUserFolder.string() : name;
}

RememberedFields::RememberedFields(QString program) : program_(std::move(program)) {}

QString RememberedFields::FileName() const {
  return QString::fromStdString(UserFolder()) + "/" + program_ + ".conf";
}

void RememberedFields::Add(const QString& key, QLineEdit* edit, std::function<bool(const QString&)> valid) {
  const QSettings settings(FileName(), QSettings::IniFormat);
  if (settings.contains(key)) edit->setText(settings.value(key).toString());
  fields_.push_back({key, edit, nullptr, std::move(valid)});
}

void RememberedFields::Add(const QString& key, QCheckBox* box) {
  const QSettings settings(FileName(), QSettings::IniFormat);
  if (settings.contains(key)) box->setChecked(settings.value(key).toBool());
  fields_.push_back({key, nullptr, box, {}});
}

void RememberedFields::Save() const {
  try {
    MakeUserFolder();
  } catch (const Exception&) {
    return;  // nothing to remember in: the window works as on a first run
  }
  QSettings settings(FileName(), QSettings::IniFormat);
  for (const Field& field : fields_) {
    // A QPointer turns null when its control is destroyed, so such a record is skipped. Text that
    // valid refuses leaves the previously kept value in place.
    if (field.edit && (!field.valid || field.valid(field.edit->text()))) {
      settings.setValue(field.key, field.edit->text());
    }
    if (field.box) settings.setValue(field.key, field.box->isChecked());
  }
}

}  // namespace qel::gui
