// Placeholder until the process entry point lands.
int main() { return 0; }
