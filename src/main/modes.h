// The modes of the executable: the measured run (with its observers) and the
// vision compatibility probe. Everything that measures is wired here, above the
// start-up code.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "job/job.h"
#include "main/cli.h"

namespace corvel {

// Corpus, HTTP client, GPU sampler, then the mode the arguments ask for.
boost::asio::awaitable<Result<void>> run_modes(const Args& args, const Job& job);

}  // namespace corvel
