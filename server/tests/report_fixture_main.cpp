// Writes a funnel fixture into a new database, for rendering the report outside the unit tests:
// report_fixture_db FILE [busy|small]
#include <iostream>
#include <string>

#include "report_fixture.h"

int main(int argc, char** argv) {
  const std::string which = argc > 2 ? argv[2] : "busy";
  if (argc < 2 || argc > 3 || (which != "busy" && which != "small")) {
    std::cerr << "usage: report_fixture_db FILE [busy|small]\n";
    return 2;
  }
  try {
    talvo::server::EventStore store(argv[1], talvo::server::EventStore::Mode::kCreate);
    talvo::server::test::store_fixture(store, which == "busy" ? talvo::server::test::busy_funnel_fixture()
                                                              : talvo::server::test::small_funnel_fixture());
  } catch (const talvo::server::StoreError& e) {
    std::cerr << "report_fixture_db: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
