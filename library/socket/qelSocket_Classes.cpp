/*
 * Gives connections their identifier lazily and copies option records. Guid settles the text on
 * first read under guidMutex_, from DeferredGuid if a deferral is pending, otherwise from NewGuid
 * when none is set; AssignGuid passes the identifier, or its deferred state, to another object.
 * Each Assign copies fields from a source of its own class or a derived one and hands any other
 * source to TPersistent.
 */
#include "qelSocket_Classes.h"

#include <typeinfo>

#include "qelBase_Helpers.h"

namespace qel {

std::string TqelSocketConnection_Base::Guid() {
  std::lock_guard lock(guidMutex_);
  if (guidDeferred_) {
    // Runs with guidMutex_ held, so an override of DeferredGuid must not call Guid or SetGuid on
    // this object.
    guid_ = DeferredGuid();
    guidDeferred_ = false;
  }
  if (guid_.empty()) guid_ = NewGuid();
  return guid_;
}

void TqelSocketConnection_Base::SetGuid(std::string value) {
  std::lock_guard lock(guidMutex_);
  guid_ = std::move(value);
  guidDeferred_ = false;
}

void TqelSocketConnection_Base::DeferGuid() {
  std::lock_guard lock(guidMutex_);
  guid_.clear();
  guidDeferred_ = true;
}

std::string TqelSocketConnection_Base::DeferredGuid() const { return NewGuid(); }

void TqelSocketConnection_Base::AssignGuid(TqelSocketConnection_Base& source) {
  if (&source == this) return;
  bool deferred;
  {
    // Held only to read the mark: the base Guid called below locks the same non-recursive mutex,
    // and two objects assigned to each other never hold both locks.
    std::lock_guard lock(source.guidMutex_);
    deferred = source.guidDeferred_;
  }
  // A different class could make another text from its own fields, so there the source's Guid is
  // made now and copied.
  if (deferred && typeid(source) == typeid(*this))
    DeferGuid();
  else
    SetGuid(source.Guid());
}

// Components live inside a program here, never inside a dynamic library of a host program.
TqelSocketComponent_Base::TqelSocketComponent_Base() : notifyEvents_(neAsynchronous) {}

void TqelSocketLogFile::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TqelSocketLogFile*>(&source)) {
    Enabled = s->Enabled;
    FileName = s->FileName;
    return;
  }
  TPersistent::Assign(source);
}

void TqelSocketProxy_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TqelSocketProxy_Options*>(&source)) {
    Enabled = s->Enabled;
    Host = s->Host;
    Port = s->Port;
    Username = s->Username;
    Password = s->Password;
    ProxyType = s->ProxyType;
    return;
  }
  TPersistent::Assign(source);
}

void TqelSocketWatchDog_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TqelSocketWatchDog_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Attempts = s->Attempts;
    return;
  }
  TPersistent::Assign(source);
}

void TqelSocketHeartBeat_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TqelSocketHeartBeat_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    return;
  }
  TPersistent::Assign(source);
}

void TqelSocketOpenSSL_Options::Assign(const TPersistent& source) {
  if (const auto* other = dynamic_cast<const TqelSocketOpenSSL_Options*>(&source)) {
    APIVersion = other->APIVersion;
    LibPath = other->LibPath;
    LibPathCustom = other->LibPathCustom;
    return;
  }
  TPersistent::Assign(source);
}

}  // namespace qel
