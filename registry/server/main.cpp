// The registry daemon cvregd.
#include "daemon.h"
#include "statusbuild.h"

int main(int argc, char **argv) {
  cvregd::startHook = cvregd::StartStatusBuilder;
  return cvregd::CvregdMain(argc, argv);
}
