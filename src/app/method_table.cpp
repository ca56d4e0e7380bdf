/*
 * Defines the ErrBadRequest failure, whose text is "bad_request".
 */
#include "app/method_table.h"

namespace qk::app {

const Error ErrBadRequest = NewError("bad_request");

}  // namespace qk::app
