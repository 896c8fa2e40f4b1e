// The root object and the component class that every library component derives from: a
// virtual destructor, the class name for messages, and the component state flags.
#pragma once

#include <atomic>
#include <string>

#include "qelExport.h"

namespace qel {

/// The root of the library's classes: not copyable, with a virtual destructor.
class QEL_EXPORT TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  /// The class name without namespace, as messages show it ("TqelUDPLogFile").
  std::string ClassName() const;
};

/// A settings object that can be copied from another with Assign. A class accepts the sources it
/// knows and passes any other to its base; here every source is refused with
/// "Cannot assign a <source class> to a <this class>".
class QEL_EXPORT TPersistent : public TObject {
 public:
  /// Settings objects copy as values.
  TPersistent() = default;
  /// A copy starts with no settings of its own; Assign copies them.
  TPersistent(const TPersistent&) : TObject() {}
  /// Copies nothing by itself; Assign does.
  TPersistent& operator=(const TPersistent&) { return *this; }
  /// Copies the settings of `source`; raises EConvertError for a source it does not know.
  virtual void Assign(const TPersistent& source);
};

enum class TComponentStateFlag : unsigned { csLoading = 1, csDestroying = 2, csDesigning = 4 };

/// Any thread may read the state; the owner changes it.
class QEL_EXPORT TComponent : public TObject {
 public:
  /// True when the state holds `flag`; any thread.
  bool HasState(TComponentStateFlag flag) const {
    return (state_.load() & static_cast<unsigned>(flag)) != 0;
  }
  /// Loading: properties are being applied as a window stores them; EndLoading calls Loaded().
  void BeginLoading() { SetState(TComponentStateFlag::csLoading, true); }
  /// Ends loading and calls Loaded().
  void EndLoading() {
    SetState(TComponentStateFlag::csLoading, false);
    Loaded();
  }
  /// Marks the component as shown in a designer.
  void SetDesigning(bool value) { SetState(TComponentStateFlag::csDesigning, value); }

 protected:
  /// Called once loading ended; a component applies what was loaded.
  virtual void Loaded() {}
  /// The most-derived destructor calls this first, before it stops its threads.
  void MarkDestroying() { SetState(TComponentStateFlag::csDestroying, true); }
  /// Sets or clears `flag`.
  void SetState(TComponentStateFlag flag, bool on) {
    if (on)
      state_.fetch_or(static_cast<unsigned>(flag));
    else
      state_.fetch_and(~static_cast<unsigned>(flag));
  }

 private:
  std::atomic<unsigned> state_{0};
};

}  // namespace qel
