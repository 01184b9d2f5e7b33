/*
 * Runs the linked tests with the process isolated for their whole duration.
 */
#include <gmock/gmock.h>

#include "os/stdio.h"
#include "support/isolation.h"

int main(int argc, char** argv) {
  qv::os::StartProgram(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  const qv::test::Isolation isolation;
  return RUN_ALL_TESTS();
}
