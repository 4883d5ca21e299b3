// Lowercase hexadecimal text of bytes for the large replies (up to 4 MiB of bytes each), written
// through a table of digit pairs and, where the bytes already sit in the reply's buffer, in place.
#pragma once

#include <cstddef>
#include <string>

namespace tolm_quarn_service_ipc::core {

// Turns the `count` bytes at `buffer[at]` into their hexadecimal text at `buffer[0]`, two digits
// per byte, and cuts the buffer to those 2 * count digits. Needs `at >= count`, so that no digit
// pair lands on a byte not yet read: reading the bytes straight into the upper half of the reply's
// buffer then needs no second buffer.
void hex_in_place(std::string& buffer, std::size_t at, std::size_t count);

}  // namespace tolm_quarn_service_ipc::core
