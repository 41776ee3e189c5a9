// The registry daemon cvregd.
#include "daemon.h"
#include "statusbuild.h"
#include "stdfds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  // Before anything is opened: a closed descriptor 0-2 would be handed to
  // the socket or a database file, and log lines would go into it.
  if (!cvreg::FillStandardDescriptors(nullptr)) {
    fprintf(stderr, "cvregd: cannot open /dev/null for a closed standard descriptor: %s\n",
            strerror(errno));
    return 1;
  }
  cvregd::startHook = cvregd::StartStatusBuilder;
  return cvregd::CvregdMain(argc, argv);
}
