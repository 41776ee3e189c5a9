// A lower-layer file that wrongly calls a function of the layer above; the
// call-direction check must refuse it.
int upperAnswer();

int lowerAnswer() {
  return upperAnswer() + 1;
}
