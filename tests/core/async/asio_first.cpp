// Includes Asio before any other header: see asio_thread_type_test.cpp.
#include <boost/asio/detail/thread.hpp>

#include <string>
#include <typeinfo>

namespace tolm_quarn_service_ipc::core::async {

std::string asio_thread_type_where_asio_came_first() {
  return typeid(boost::asio::detail::thread).name();
}

}  // namespace tolm_quarn_service_ipc::core::async
