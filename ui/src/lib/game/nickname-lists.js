// The words a nickname on the shared board may not hold. Substrings are refused
// anywhere in a name (blanks removed); words only as whole words.

export const BANNED_SUBSTRINGS = Object.freeze([
  'nigger', 'nigga', 'neekeri', 'hitler', 'heilhitler', 'siegheil', 'nazi', 'natsi', 'kkk', 'whitepower',
  'whitepride', 'holocaust', 'auschwitz', 'fourteenwords', 'judensau', 'kanake', 'untermensch', 'lapsiporno',
  'kinderporno', 'childporn', 'pedophile', 'paedophile', 'pedofiili',
]);

export const BANNED_WORDS = Object.freeze([
  'fuck', 'fucker', 'fucking', 'shit', 'cunt', 'dick', 'cock', 'pussy', 'ass', 'asshole', 'bitch', 'whore',
  'slut', 'porn', 'sex', 'rape', 'rapist', 'fag', 'faggot', 'retard', 'penis', 'vagina', 'tits', 'anal',
  'vittu', 'perkele', 'paska', 'kyrpa', 'huora', 'homo', 'neekeri', 'pillu', 'runkku',
  'scheisse', 'fotze', 'hure', 'schlampe', 'wichser', 'arschloch', 'ficken', 'schwuchtel', 'spast',
]);
