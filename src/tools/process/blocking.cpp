// The blocking pool of the process tools.
#include "tools/process/blocking.hpp"

namespace quorvane::tools::process {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);  // lives to the end of the process
  return *pool;
}

}  // namespace quorvane::tools::process
