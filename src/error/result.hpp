#pragma once
// Results whose failure is, unless said otherwise, the proxy's one error type.
#include "base/result.hpp"

namespace quillmar::error {

class Error;

template <class T, class E = Error>
using Result = base::Result<T, E>;
using base::Ok;
using base::unexpected;
using base::Unexpected;

}  // namespace quillmar::error

namespace quillmar {
using error::Ok;
using error::Result;
using error::unexpected;
}  // namespace quillmar
