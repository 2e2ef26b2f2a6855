/*
 * Turns a request failure reason into the fixed text that results are written with, through one
 * switch over the enumerators.
 */
#include "records/sample.h"

namespace corvel {

std::string_view failure_reason_name(RequestFailureReason r) {
  switch (r) {
    case RequestFailureReason::first_token_timeout: return "first_token_timeout";
    case RequestFailureReason::empty_response: return "empty_response";
    case RequestFailureReason::decode_timeout: return "decode_timeout";
    case RequestFailureReason::connection_failed: return "connection_failed";
    case RequestFailureReason::connection_interrupted: return "connection_interrupted";
    case RequestFailureReason::http_error: return "http_error";
    case RequestFailureReason::invalid_completion: return "invalid_completion";
  }
  // Reached only by a value that matches no case, since every enumerator returns above.
  return "connection_failed";
}

}  // namespace corvel
