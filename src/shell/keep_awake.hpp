// Keeps the machine from going to sleep while the owner wants the server
// reachable: a logind inhibitor lock ("idle:sleep", mode "block") taken over
// the system bus. Holding the descriptor logind hands out is the hold; closing
// it ends the hold. At most one hold per process, under its own lock; any
// thread may call.
#pragma once

namespace tovlane {

// on: take the hold (nothing when it is already held); false when logind is
// not there or refuses. off: close it (nothing when not held); false when
// closing failed, the hold is forgotten all the same.
bool set_keep_awake(bool on);

}  // namespace tovlane
