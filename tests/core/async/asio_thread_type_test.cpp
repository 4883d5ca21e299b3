// Every unit of a program must see one configuration of Asio. With the posix-thread mingw-w64,
// Asio takes POSIX threads in a unit that included a libstdc++ header of threads before it (as
// this one does, through GoogleTest and <thread>) and Windows threads in one that included Asio
// first (asio_first.cpp beside this file); only the build's own setting makes them agree. When they disagree, an
// event loop's timer thread started as one type is "joined" as the other and outlives its loop.
#include <thread>

#include <boost/asio/detail/thread.hpp>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace tolm_quarn_service_ipc::core::async {

std::string asio_thread_type_where_asio_came_first();

namespace {

TEST(asio_configuration, every_unit_takes_one_thread_type) {
  EXPECT_EQ(std::string(typeid(boost::asio::detail::thread).name()),
            asio_thread_type_where_asio_came_first());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::async
