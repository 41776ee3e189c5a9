// The layer above the fixture's lower file.
int upperAnswer() {
  return 41;
}
