#include "main/run.h"

namespace corvel {

boost::asio::awaitable<Result<void>> run_modes(const Args&, const Job&) {
  co_return BenchError::engine("the measured run is not built yet");
}

}  // namespace corvel
