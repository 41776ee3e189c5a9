// A new callback interface of storage that the documents layer implements:
// a way up the slot check must refuse until it is listed and counted.
#pragma once

class IF_PageNotify {
public:
  virtual ~IF_PageNotify() {}
  virtual void pageWritten(unsigned uiBlkAddr) = 0;
};
