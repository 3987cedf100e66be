#include <cstdio>

int main(int argc, char** argv) {
  std::puts("zarvane");
  return 0;
}
