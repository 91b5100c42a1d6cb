#pragma once

#include <QCoroTask>

namespace quorvel {

// Lets a started task run on without anyone awaiting it; a failure that
// comes out of it is dropped (the task reports its outcome itself).
void startDetached(QCoro::Task<void> task);

}  // namespace quorvel
