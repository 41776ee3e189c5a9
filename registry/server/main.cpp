// The registry daemon cvregd.
#include "daemon.h"

int main(int argc, char **argv) {
  return cvregd::CvregdMain(argc, argv);
}
