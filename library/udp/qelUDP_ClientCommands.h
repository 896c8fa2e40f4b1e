#pragma once

#include "Velmora_Classes_Queues.h"
#include "Velmora_Types.h"
#include "qelExport.h"

namespace qel {

/// udpmCommands: the read thread also sends the queued commands' bytes at every cycle.
enum class TqelUDPMode { udpmDefault, udpmCommands };
using enum TqelUDPMode;

enum class TqelUDPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
using enum TqelUDPCommands;

/// One queued command with the bytes it sends. Made on the caller's thread; from then on only the
/// queue and, once taken out, the read thread own it.
class QEL_EXPORT TqelQueueCommand : public TqelQueueItemBase {
 public:
  /// The bytes of a tcmWriteBytes command.
  TqelBytes Bytes;
  /// What the read thread does.
  TqelUDPCommands Command = tcmNone;
};

/// The client component's command queue; it owns its items. Any thread adds (AddCommand/AddBytes
/// of the component); only the read thread takes items out, one at a time under the list's lock,
/// so a caller never waits for a send. Nothing here sends: the component's ProcessCommands does.
class QEL_EXPORT TqelQueueCommands : public TqelQueue {
 public:
  TqelQueueCommands() { SetOwnObjects(true); }
  /// Queues a command for the read thread; any thread.
  void AddCommand(TqelUDPCommands aCommand);
  /// Queues bytes to write (tcmWriteBytes); any thread.
  void AddBytes(const TqelBytes& aBytes);
};

}  // namespace qel
