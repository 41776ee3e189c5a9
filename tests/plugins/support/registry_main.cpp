// The main of a plug-in test program that uses the registry fixture
// (registry_fixture.h); the build defines CV_REGISTRY_FAKE_ENGINE for a
// program whose tests read the fake engine's controls.
#include <gtest/gtest.h>

#include "registry_fixture.h"

int main(int argc, char **argv) {
#ifdef CV_REGISTRY_FAKE_ENGINE
  cvplugintest::RegistryMain(argc, argv, cvplugintest::RegistryDaemonKind::kFakeEngine);
#else
  cvplugintest::RegistryMain(argc, argv, cvplugintest::RegistryDaemonKind::kDefault);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
