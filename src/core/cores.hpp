// Whether work is worth splitting across threads on this machine.
#pragma once

namespace velm {

// True when this process may run on two processors or more (its affinity
// mask, read once). Large texts are read and written by two threads only
// then: on one processor a second thread adds its start and its switches.
bool have_second_core() noexcept;

}  // namespace velm
