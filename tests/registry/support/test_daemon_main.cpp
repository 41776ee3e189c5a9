// The daemon as the tests run it: the daemon core over the fake engine.
#include "daemon.h"

int main(int argc, char **argv) {
  return cvregd::CvregdMain(argc, argv);
}
