// Buffers of a few MiB for the large replies (runtime-file chunks, log snapshots), kept between
// requests: a fresh buffer of that size pays a page fault per page on every request, since the
// heap hands such blocks back to the system when they are freed. Safe from any thread.
#pragma once

#include <string>

namespace tolm_quarn_service_ipc::core {

// An empty buffer, with the capacity of an earlier one when one was given back.
std::string take_large_buffer();

// Keeps `buffer` for a later request: at most a few are kept, and only large ones.
void give_back_large_buffer(std::string buffer);

}  // namespace tolm_quarn_service_ipc::core
