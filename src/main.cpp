// The `murmex` program entry.
int main() { return 0; }
