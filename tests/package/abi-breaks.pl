# abi-breaks.pl REPORT.xml: each incompatible change in abi-compliance-checker's XML report on
# one line: removed symbols, and the problems of High and Medium severity with what they are about.
use strict;
use warnings;
my ($section, $severity, $header, $type, $problem) = ('', '', '', '', '');
while (<>) {
  $section = 'removed' if /<removed_symbols>/;
  $section = '' if m{</removed_symbols>};
  if ($section eq 'removed' && /<name>([^<]+)<\/name>/) { print "removed symbol: $1\n"; next; }
  $severity = $1 if /<problems_with_(?:types|symbols) severity="(\w+)">/;
  next unless $severity eq 'High' || $severity eq 'Medium';
  $header = $1 if /<header name="([^"]+)">/;
  $type = $1 if /<(?:type|symbol) name="([^"]+)">/ && !/param=/;
  $problem = $1 if /<problem id="([^"]+)">/;
  if (/<change ([^>]*)>(.*)<\/change>/) {
    my ($attrs, $text) = ($1, $2);
    while ($attrs =~ /(\w+)="([^"]*)"/g) { my ($key, $value) = ($1, $2); $text =~ s/\@$key\b/$value/g; }
    print "$severity: $header: $type: $problem: $text\n";
  }
}
