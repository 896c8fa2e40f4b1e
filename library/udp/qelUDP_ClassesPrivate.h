// The UDP component base's private state: kept out of the installed header, so a field can be
// added without changing the size of the classes that programs derive from.
#pragma once

#include <memory>
#include <mutex>

#include "qelUDP_Classes.h"

namespace qel {

struct TqelUDPComponent::Private {
  std::mutex listsMutex_;  ///< guards creation of the lists
  /// Shared with a running drain, so a handler that destroys the component leaves the list it
  /// is being drained from intact.
  std::shared_ptr<TqelUDPObjectList> lists_[kKinds];
};

}  // namespace qel
