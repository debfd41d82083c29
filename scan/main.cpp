int scanMain(int argc, char** argv);

int main(int argc, char** argv) { return scanMain(argc, argv); }
