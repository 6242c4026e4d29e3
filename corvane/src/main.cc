#include "app.h"

int main(int argc, char** argv) { return corvane::app_main(argc, argv); }
