#include "orvane/util/base/chan.hpp"

namespace orvane::base {

const Error ErrChanClosed = NewError("channel closed");

}  // namespace orvane::base
