#include <cstdio>

int main(int argc, char** argv) {
  std::puts("Quorvane");
  return 0;
}
