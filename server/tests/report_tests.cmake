# The funnel report: unit tests in server_tests, and its HTML rendered by headless Chromium.
target_sources(server_tests PRIVATE report_test.cpp report_fixture.cpp)

add_executable(report_fixture_db report_fixture_main.cpp report_fixture.cpp)
target_compile_options(report_fixture_db PRIVATE ${TALVO_SERVER_WARNINGS})
target_link_libraries(report_fixture_db PRIVATE server_core)

add_test(NAME report_html_in_chromium
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/report_screenshot.sh $<TARGET_FILE:server>
                 $<TARGET_FILE:report_fixture_db> ${CMAKE_CURRENT_BINARY_DIR}/report_screenshot)
set_tests_properties(report_html_in_chromium PROPERTIES TIMEOUT 300)
