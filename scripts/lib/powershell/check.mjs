// usage: node scripts/lib/powershell/check.mjs FILE...
// Reads PowerShell scripts with a parser of the language and prints a line "FILE:LINE:COLUMN: what" for each
// fault: a syntax error, a missing token, a shape that the grammar takes and Windows PowerShell 5.1 does not, a
// call of a command that is neither a function of the script or of the lib folder beside it nor one that the
// scripts may use, and a character beyond ASCII in a file without a byte order mark, which that version reads
// in the system's code page. Exits 1 when it printed any.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

// V8's optimizing compiler spends seconds on the grammar's parse tables, many times what the check takes with
// the baseline compiler alone.
v8.setFlagsFromString('--liftoff-only');

// The commands that the scripts may call besides their own functions: those of Windows PowerShell 5.1's own
// modules and of Windows that the scripts use today, each checked to be there. Add one only once it is.
const COMMANDS = {
  'Microsoft.PowerShell.Core': ['Get-Command', 'Out-Host', 'Out-Null'],
  'Microsoft.PowerShell.Management': [
    'Get-Content',
    'Get-Process',
    'Join-Path',
    'Pop-Location',
    'Push-Location',
    'Set-Content',
    'Split-Path',
    'Stop-Process',
    'Test-Path',
    'Wait-Process',
  ],
  'Microsoft.PowerShell.Utility': [
    'Get-Date',
    'Get-FileHash',
    'Invoke-WebRequest',
    'Select-Object',
    'Select-String',
    'Start-Sleep',
  ],
  // Windows 8 and Windows Server 2012 and later.
  NetTCPIP: ['Get-NetTCPConnection'],
  // Programs of Windows itself.
  Windows: ['schtasks'],
};
const KNOWN = new Set(Object.values(COMMANDS).flat().map((name) => name.toLowerCase()));

const OPENERS = { '}': ['{', '@{'], ')': ['(', '$(', '@('], ']': ['['] };

const files = process.argv.slice(2);
if (files.length === 0 || files.some((file) => file.startsWith('-'))) {
  process.stderr.write('usage: node scripts/lib/powershell/check.mjs FILE...\n');
  process.exit(2);
}

await Parser.init();
const require = createRequire(import.meta.url);
const parser = new Parser();
parser.setLanguage(await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm')));

// The grammar knows no empty script block, such as the `{}` of `Restart-Installed {}`, which PowerShell takes,
// and what it makes of one depends on the lines that follow: a token missing inside it, or a syntax error
// that swallows the rest of the script. Each `{` whose next token is its `}` is given an empty statement, a
// `;`, before the script is read for its faults, whose places then name the script as it stands.
function withEmptyStatements(text) {
  const inserted = [];
  let previous = null;
  const visit = (node) => {
    if (node.childCount > 0) {
      for (const child of node.children) visit(child);
    } else if (!node.isMissing && node.type !== 'comment' && node.text.trim() !== '') {
      if (previous?.type === '{' && node.type === '}') inserted.push(previous.endIndex);
      previous = node;
    }
  };
  visit(parser.parse(text).rootNode);
  if (inserted.length === 0) return { parsed: text, original: (point) => point };
  // Where each `;` lies in the text that is read.
  const moved = [];
  let parsed = '';
  let from = 0;
  for (const index of inserted) {
    parsed += text.slice(from, index);
    const row = parsed.split('\n').length - 1;
    moved.push({ row, column: parsed.length - parsed.lastIndexOf('\n') - 1 });
    parsed += ';';
    from = index;
  }
  parsed += text.slice(from);
  const original = (point) => {
    const before = moved.filter((each) => each.row === point.row && each.column < point.column).length;
    return { row: point.row, column: point.column - before };
  };
  return { parsed, original };
}

const trees = new Map();
function parse(file) {
  if (!trees.has(file)) {
    const bytes = readFileSync(file);
    const text = bytes.toString('utf8').replace(/^\uFEFF/, '');
    const { parsed, original } = withEmptyStatements(text);
    trees.set(file, { bytes, lines: text.split('\n'), original, tree: parser.parse(parsed) });
  }
  return trees.get(file);
}

function definedFunctions(file) {
  const names = new Set();
  for (const node of parse(file).tree.rootNode.descendantsOfType('function_statement')) {
    const name = node.descendantsOfType('function_name')[0];
    if (name) names.add(name.text.toLowerCase());
  }
  return names;
}

// The functions that a script finds: its own and those of the lib folder beside it, or, for a script of a
// lib folder, those of that folder.
function visibleFunctions(file) {
  const folder = path.dirname(file);
  const lib = path.basename(folder) === 'lib' ? folder : path.join(folder, 'lib');
  const names = definedFunctions(file);
  if (existsSync(lib)) {
    for (const entry of readdirSync(lib).filter((each) => each.toLowerCase().endsWith('.ps1'))) {
      for (const name of definedFunctions(path.join(lib, entry))) names.add(name);
    }
  }
  return names;
}

const show = (text) => JSON.stringify(text.length > 40 ? `${text.slice(0, 40)}…` : text);
const where = (point) => `${point.row + 1}:${point.column + 1}`;

// The grammar's recovery may take the lines after a fault into it: the faults within are shown too, the first
// of each line.
function syntaxFaults(source, node, out, lines = new Set()) {
  const report = (text) => {
    if (lines.has(node.startPosition.row)) return;
    lines.add(node.startPosition.row);
    out.push([source.original(node.startPosition), text]);
  };
  if (node.isMissing) {
    let text = `missing ${show(node.type)}`;
    const opener = node.parent?.children.find((child) => (OPENERS[node.type] ?? []).includes(child.type));
    if (opener) text += ` to close the ${show(opener.type)} of line ${opener.startPosition.row + 1}`;
    report(text);
  } else if (node.isError) {
    report(`syntax error at ${show(textOf(source, node).split('\n')[0].trim())}`);
  }
  if (node.hasError) for (const child of node.children) syntaxFaults(source, child, out, lines);
}

// The script's own text of a node of its tree.
function textOf(source, node) {
  const start = source.original(node.startPosition);
  const end = source.original(node.endPosition);
  if (start.row === end.row) return source.lines[start.row].slice(start.column, end.column);
  return [
    source.lines[start.row].slice(start.column),
    ...source.lines.slice(start.row + 1, end.row),
    source.lines[end.row].slice(0, end.column),
  ].join('\n');
}

// The word that names the command of a call, also after `&` or `.`. A path names a script or program of its
// own, and an expression is known only when it runs: those give null.
function commandWord(command) {
  let name = command.childForFieldName('command_name');
  if (name?.type === 'command_name_expr' && name.namedChildCount === 1) name = name.namedChildren[0];
  const word =
    name?.type === 'command_name' ||
    (name?.type === 'path_command_name' && name.children.every((part) => part.type === 'path_command_name_token'));
  return word && !/[\\/]/.test(name.text) ? name : null;
}

function unknownCommands(file, source, out) {
  const functions = visibleFunctions(file);
  for (const command of source.tree.rootNode.descendantsOfType('command')) {
    const name = commandWord(command);
    if (!name) continue;
    const key = name.text.toLowerCase();
    if (KNOWN.has(key) || functions.has(key)) continue;
    out.push([
      source.original(name.startPosition),
      `${show(name.text)} is neither a function of this script or of its lib folder nor one of the commands of ` +
        'Windows PowerShell 5.1 that scripts/lib/powershell/check.mjs lists',
    ]);
  }
}

// What the grammar takes and Windows PowerShell 5.1 refuses: the grammar is that of PowerShell 7, whose
// chains of pipelines that version does not know, and it lets a try or a function lack a part that every
// version needs.
function refusedShapes(source, out) {
  const root = source.tree.rootNode;
  const refuse = (node, text) => out.push([source.original(node.startPosition), text]);
  for (const chain of root.descendantsOfType('pipeline_chain_tail')) {
    refuse(
      chain,
      `${show(chain.text)} chains pipelines only from PowerShell 7 on, and Windows PowerShell 5.1 refuses the ` +
        'script: test $LASTEXITCODE or $? with an if',
    );
  }
  for (const statement of root.descendantsOfType('try_statement')) {
    const parts = statement.namedChildren.map((child) => child.type);
    if (!parts.includes('catch_clauses') && !parts.includes('finally_clause')) {
      refuse(statement, '"try" needs a catch or a finally block');
    }
  }
  for (const statement of root.descendantsOfType('function_statement')) {
    const name = statement.namedChildren.find((child) => child.type === 'function_name');
    if (!name || name.text.trim() === '') refuse(statement, '"function" needs a name');
  }
}

function encodingFaults({ bytes, lines }, out) {
  const bom = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  if (bom) return;
  for (let row = 0; row < lines.length; ++row) {
    const column = lines[row].search(/[^\x00-\x7f]/);
    if (column < 0) continue;
    out.push([
      { row, column },
      `${show(lines[row][column])} is no ASCII character, and Windows PowerShell reads a file without a byte ` +
        "order mark in the system's code page: write it in ASCII or save the file as UTF-8 with one",
    ]);
  }
}

let failed = false;
for (const file of files) {
  const source = parse(file);
  const faults = [];
  syntaxFaults(source, source.tree.rootNode, faults);
  unknownCommands(file, source, faults);
  refusedShapes(source, faults);
  encodingFaults(source, faults);
  faults.sort(([a], [b]) => a.row - b.row || a.column - b.column);
  for (const [point, text] of faults) process.stdout.write(`${file}:${where(point)}: ${text}\n`);
  failed ||= faults.length > 0;
}
process.exit(failed ? 1 : 0);
