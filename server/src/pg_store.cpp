#include "store_engine.h"

namespace talvo::server {

std::unique_ptr<StoreEngine> open_pg_engine(const std::string& uri, EventStore::Mode) {
  throw StoreError("cannot open " + uri + ": the PostgreSQL engine is not built in yet");
}

}  // namespace talvo::server
