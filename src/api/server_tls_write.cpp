// Answers written to HTTPS connections (see api/connection_serve.h).
#define BOOST_DISABLE_ASSERTS
#include "api/connection_serve.h"

namespace zv::httpconn::detail {

template asio::awaitable<void> writeResponse<TLSStream>(TLSStream&, HttpResponse&, bool, bool,
                                                        unsigned, beast::error_code&);

}  // namespace zv::httpconn::detail
