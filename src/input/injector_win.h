// The Windows injector: every record goes to SendInput on its own, copied
// field by field into an INPUT (count 1, record size sizeof(INPUT), which is
// 40 bytes on 64-bit Windows). What SendInput answers is not looked at: a
// record that Windows refuses (another desktop has the input, a window of
// higher integrity is in front) is lost.
//
// Threads: the injector holds no state; Send may be called from any thread.
#ifndef OVRIX_INPUT_INJECTOR_WIN_H_
#define OVRIX_INPUT_INJECTOR_WIN_H_

#include <windows.h>

#include <memory>

#include "input/records.h"

namespace ovrix::input {

// An injector that hands each record to SendInput.
[[nodiscard]] std::unique_ptr<Injector> NewSendInput();

// The INPUT that Send hands to SendInput for a record: its fields one for
// one, the rest of the structure zero.
[[nodiscard]] INPUT inputOf(const mouseInput& record);
[[nodiscard]] INPUT inputOf(const keyInput& record);

}  // namespace ovrix::input

#endif  // OVRIX_INPUT_INJECTOR_WIN_H_
